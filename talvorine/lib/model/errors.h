// The model's error values. Each is one error with a fixed text; callers
// compare them by identity (Is), never by text.
#pragma once

#include "lib/base/error.h"

namespace talvorine::model {

namespace base = quillora::base;

// Block fetching.
const base::Error& ErrNotAvailable();
// Directory deletion: "directory has been deleted on a remote device but ..."
const base::Error& ErrDirHasToBeScanned();
const base::Error& ErrDirHasIgnored();
const base::Error& ErrDirNotEmpty();
// Need processing.
const base::Error& ErrNoDevice();
// Renames and deletions.
const base::Error& ErrModified();
const base::Error& ErrUnexpectedDirOnFileDel();
const base::Error& ErrIncompatibleSymlink();
// Peers and configuration changes.
const base::Error& ErrDeviceUnknown();
const base::Error& ErrDevicePaused();
const base::Error& ErrDeviceIgnored();
const base::Error& ErrDeviceRemoved();
// Folder queries.
const base::Error& ErrFolderPaused();
const base::Error& ErrFolderNotRunning();
const base::Error& ErrFolderMissing();
const base::Error& ErrNetworkNotAllowed();
const base::Error& ErrNoVersioner();
const base::Error& ErrReplacingConnection();
const base::Error& ErrStopped();
// Encryption checks of cluster configurations.
const base::Error& ErrEncryptionInvConfigLocal();
const base::Error& ErrEncryptionInvConfigRemote();
const base::Error& ErrEncryptionNotEncryptedRemote();
const base::Error& ErrEncryptionNotEncryptedLocal();
const base::Error& ErrEncryptionPlainForReceiveEncrypted();
const base::Error& ErrEncryptionNotEncryptedUntrusted();
const base::Error& ErrEncryptionPassword();
const base::Error& ErrEncryptionTokenRead();
const base::Error& ErrEncryptionTokenWrite();
const base::Error& ErrEncryptionNeedToken();
const base::Error& ErrMissingRemoteInClusterConfig();
const base::Error& ErrMissingLocalInClusterConfig();

}  // namespace talvorine::model

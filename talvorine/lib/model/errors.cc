/*
 * Defines the model's error values, one accessor function per error, each stamped out by the same
 * macro. A call builds its error on first use and afterwards hands back that same object, so
 * callers can hold the reference and compare by identity. The directory deletion errors share one
 * prefix, which is joined to their own text when they are built.
 */
#include "talvorine/lib/model/errors.h"

#include <string>

namespace talvorine::model {

namespace {
// A function rather than a namespace-level string, so the prefix is certain to exist even if an
// accessor runs during static initialization of another source file. The text ends with a space
// because the callers append their part directly.
const std::string& DirDeletedPrefix() {
  static const std::string p = "directory has been deleted on a remote device but ";
  return p;
}
}  // namespace

// The local static gives one object per accessor, and C++ guarantees that concurrent first calls
// construct it once. The text expression is evaluated only during that construction, so joining
// the prefix costs nothing on later calls. Returning by value instead would give each caller a
// separate object.
#define MODEL_ERROR(name, text)        \
  const base::Error& name() {          \
    static const base::Error e{text};  \
    return e;                          \
  }

// A new error needs its definition here and a matching declaration in the header.
MODEL_ERROR(ErrNotAvailable, "peers who had this file went away, or the file has changed while syncing. will retry later")
MODEL_ERROR(ErrDirHasToBeScanned, DirDeletedPrefix() + "contains changed files, scheduling scan")
MODEL_ERROR(ErrDirHasIgnored, DirDeletedPrefix() + "contains ignored files (see ignore documentation for (?d) prefix)")
MODEL_ERROR(ErrDirNotEmpty, DirDeletedPrefix() +
                                "is not empty; the contents are probably ignored on that remote device, but not locally")
MODEL_ERROR(ErrNoDevice, "no connected device has the required version of this file")
MODEL_ERROR(ErrModified, "file modified but not rescanned; will try again later")
MODEL_ERROR(ErrUnexpectedDirOnFileDel, "encountered directory when trying to remove file/symlink")
MODEL_ERROR(ErrIncompatibleSymlink, "incompatible symlink entry; rescan with newer Talvorine on source")
MODEL_ERROR(ErrDeviceUnknown, "unknown device")
MODEL_ERROR(ErrDevicePaused, "device is paused")
MODEL_ERROR(ErrDeviceIgnored, "device is ignored")
MODEL_ERROR(ErrDeviceRemoved, "device has been removed")
MODEL_ERROR(ErrFolderPaused, "folder is paused")
MODEL_ERROR(ErrFolderNotRunning, "folder is not running")
MODEL_ERROR(ErrFolderMissing, "no such folder")
MODEL_ERROR(ErrNetworkNotAllowed, "network not allowed")
MODEL_ERROR(ErrNoVersioner, "folder has no versioner")
MODEL_ERROR(ErrReplacingConnection, "replacing connection")
MODEL_ERROR(ErrStopped, "Talvorine is being stopped")
MODEL_ERROR(ErrEncryptionInvConfigLocal,
            "can't encrypt outgoing data because local data is encrypted (folder-type receive-encrypted)")
MODEL_ERROR(ErrEncryptionInvConfigRemote, "remote has encrypted data and encrypts that data for us - this is impossible")
MODEL_ERROR(ErrEncryptionNotEncryptedRemote, "remote expects to exchange encrypted data, but is configured for plain data")
MODEL_ERROR(ErrEncryptionNotEncryptedLocal, "remote expects to exchange plain data, but is configured to be encrypted")
MODEL_ERROR(ErrEncryptionPlainForReceiveEncrypted,
            "remote expects to exchange plain data, but local data is encrypted (folder-type receive-encrypted)")
MODEL_ERROR(ErrEncryptionNotEncryptedUntrusted, "device is untrusted, but configured to receive plain data")
MODEL_ERROR(ErrEncryptionPassword, "different encryption passwords used")
MODEL_ERROR(ErrEncryptionTokenRead, "failed to read encryption token")
MODEL_ERROR(ErrEncryptionTokenWrite, "failed to write encryption token")
MODEL_ERROR(ErrEncryptionNeedToken, "require password token for receive-encrypted token")
MODEL_ERROR(ErrMissingRemoteInClusterConfig, "remote device missing in cluster config")
MODEL_ERROR(ErrMissingLocalInClusterConfig, "local device missing in cluster config")

#undef MODEL_ERROR

}  // namespace talvorine::model

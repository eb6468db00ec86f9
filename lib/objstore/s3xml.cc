/*
 * Turns the XML bodies of S3 answers into plain structs and strings with pugixml. The parsers that
 * expect one kind of document go through root, which fails on malformed XML, on an Error document
 * and on an unexpected root element. ParseError works the other way round and accepts only an
 * Error document. Each parser loads its own document and copies the text out before it is
 * destroyed, so results hold no pointers into the input.
 */
#include "lib/objstore/s3xml.h"

#include <pugixml.hpp>

#include <charconv>

namespace quillora::objstore::s3xml {

namespace {

// The returned node is only a handle into doc, so the caller owns doc and must keep it alive while
// reading the node.
base::Result<pugi::xml_node> root(pugi::xml_document& doc, std::string_view xml, const char* want) {
  auto r = doc.load_buffer(xml.data(), xml.size());
  if (!r) return base::Fail(std::string("malformed XML answer: ") + r.description());
  pugi::xml_node n = doc.document_element();
  // Checked before the expected name, so that the server's own code and message reach the caller
  // instead of "unexpected XML answer <Error>".
  if (std::string_view(n.name()) == "Error") {
    return base::Fail(std::string(n.child_value("Code")) + ": " + n.child_value("Message"));
  }
  if (std::string_view(n.name()) != want) return base::Fail(std::string("unexpected XML answer <") + n.name() + ">");
  return n;
}

// Takes leading digits only: "12x" gives 12. Empty text, which pugixml also returns for a missing
// child, and a number that overflows both leave 0.
int64_t toInt(const char* s) {
  int64_t v = 0;
  std::string_view t(s);
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

}  // namespace

std::string Unquote(std::string_view etag) {
  // The size check keeps a lone quote character from counting as both ends. "abc" in quotes
  // becomes abc; a weak tag such as W/"abc" stays unchanged.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

base::Result<std::vector<Bucket>> ParseBuckets(std::string_view xml) {
  pugi::xml_document doc;
  auto r = root(doc, xml, "ListAllMyBucketsResult");
  if (!r) return base::Fail(r.error());
  std::vector<Bucket> out;
  // A missing Buckets element is a null node with no children in pugixml, so it gives an empty
  // list and no error.
  for (auto b : r->child("Buckets").children("Bucket")) out.push_back({b.child_value("Name"), b.child_value("CreationDate")});
  return out;
}

base::Result<ListPage> ParseList(std::string_view xml) {
  pugi::xml_document doc;
  auto r = root(doc, xml, "ListBucketResult");
  if (!r) return base::Fail(r.error());
  ListPage p;
  p.truncated = std::string_view(r->child_value("IsTruncated")) == "true";
  p.nextToken = r->child_value("NextContinuationToken");
  for (auto c : r->children("Contents")) {
    p.contents.push_back({c.child_value("Key"), c.child_value("LastModified"), Unquote(c.child_value("ETag")),
                          toInt(c.child_value("Size"))});
  }
  for (auto c : r->children("CommonPrefixes")) p.prefixes.push_back(c.child_value("Prefix"));
  // Without a token the next page can't be asked for, so this fails rather than pass off a partial
  // listing as usable.
  if (p.truncated && p.nextToken.empty()) return base::Fail("truncated listing without a continuation token");
  return p;
}

std::optional<ErrorBody> ParseError(std::string_view xml) {
  pugi::xml_document doc;
  // Unparsable text and a different root element look the same to the caller: nullopt.
  if (!doc.load_buffer(xml.data(), xml.size())) return std::nullopt;
  pugi::xml_node n = doc.document_element();
  if (std::string_view(n.name()) != "Error") return std::nullopt;
  return ErrorBody{n.child_value("Code"), n.child_value("Message")};
}

base::Result<std::string> ParseUploadId(std::string_view xml) {
  pugi::xml_document doc;
  auto r = root(doc, xml, "InitiateMultipartUploadResult");
  if (!r) return base::Fail(r.error());
  std::string id = r->child_value("UploadId");
  if (id.empty()) return base::Fail("multipart upload started without an upload id");
  return id;
}

base::Result<std::string> ParseCopyResult(std::string_view xml) {
  pugi::xml_document doc;
  auto r = root(doc, xml, "CopyObjectResult");
  if (!r) return base::Fail(r.error());
  return Unquote(r->child_value("ETag"));
}

base::Result<std::string> ParseCompleteResult(std::string_view xml) {
  pugi::xml_document doc;
  auto r = root(doc, xml, "CompleteMultipartUploadResult");
  if (!r) return base::Fail(r.error());
  return Unquote(r->child_value("ETag"));
}

}  // namespace quillora::objstore::s3xml

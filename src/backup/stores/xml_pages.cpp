/*
 * Reads the XML answers of S3, Azure and the AWS token service into plain structs. The listing and
 * AssumeRole parsers fail on XML they cannot use, while ParseStoreError returns nothing, since its
 * caller already has a failure to report and only wants better text for it.
 */
#include "backup/stores/xml_pages.h"

#include <pugixml.hpp>

namespace rigkit::backup::stores {
namespace {

Result<pugi::xml_document> parse(std::string_view xml, std::string_view what) {
  pugi::xml_document doc;
  auto r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) return Fail(Errorf("malformed {}: {}", what, r.description()));
  return doc;
}

// A missing child reads as an empty string, so callers test for emptiness and not for presence.
std::string text(const pugi::xml_node& n, const char* child) { return n.child(child).text().as_string(); }

}  // namespace

Result<ListPage> ParseS3ListPage(std::string_view xml) {
  auto doc = parse(xml, "S3 listing");
  if (!doc) return Fail(doc.error());
  pugi::xml_node root = doc->child("ListBucketResult");
  if (!root) return Fail(Error("malformed S3 listing: no ListBucketResult"));
  ListPage page;
  for (auto c : root.children("Contents")) page.Keys.push_back(text(c, "Key"));
  for (auto c : root.children("CommonPrefixes")) page.Prefixes.push_back(text(c, "Prefix"));
  // Without the element the page counts as the last.
  page.Truncated = std::string_view(root.child("IsTruncated").text().as_string()) == "true";
  if (page.Truncated) {
    page.Next = text(root, "NextContinuationToken");
    // Version 1: the next marker when the store gives one, else the last
    // entry of the page.
    if (page.Next.empty()) page.Next = text(root, "NextMarker");
    if (page.Next.empty()) {
      std::string lastKey = page.Keys.empty() ? std::string() : page.Keys.back();
      std::string lastPrefix = page.Prefixes.empty() ? std::string() : page.Prefixes.back();
      // The greater of the two, so that neither list repeats: after the key "a/1" and the prefix
      // "b/", going on from "a/1" would bring "b/" again.
      page.Next = std::max(lastKey, lastPrefix);
    }
    // An empty position means the first page, so going on with it would start the listing over.
    if (page.Next.empty()) return Fail(Error("malformed S3 listing: a truncated page without a next position"));
  }
  return page;
}

Result<ListPage> ParseAzureListPage(std::string_view xml) {
  auto doc = parse(xml, "Azure listing");
  if (!doc) return Fail(doc.error());
  pugi::xml_node root = doc->child("EnumerationResults");
  if (!root) return Fail(Error("malformed Azure listing: no EnumerationResults"));
  ListPage page;
  pugi::xml_node blobs = root.child("Blobs");
  // Blobs and prefixes are siblings here; elements of other names are passed over.
  for (auto b : blobs.children()) {
    std::string_view name = b.name();
    if (name == "Blob") page.Keys.push_back(text(b, "Name"));
    if (name == "BlobPrefix") page.Prefixes.push_back(text(b, "Name"));
  }
  page.Next = text(root, "NextMarker");
  // Azure sends no truncation flag: an empty NextMarker marks the last page.
  page.Truncated = !page.Next.empty();
  return page;
}

std::optional<StoreErrorText> ParseStoreError(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return std::nullopt;
  pugi::xml_node e = doc.child("Error");
  // S3 puts Error at the root, the token service inside ErrorResponse.
  if (!e) e = doc.child("ErrorResponse").child("Error");
  if (!e) return std::nullopt;
  return StoreErrorText{text(e, "Code"), text(e, "Message")};
}

Result<TemporaryCredentials> ParseAssumeRoleResponse(std::string_view xml) {
  auto doc = parse(xml, "AssumeRole answer");
  if (!doc) return Fail(doc.error());
  // A level missing from this chain gives a null node and so empty fields, which the check below
  // turns into an error. The session token and expiry may be empty.
  pugi::xml_node c = doc->child("AssumeRoleResponse").child("AssumeRoleResult").child("Credentials");
  TemporaryCredentials t{text(c, "AccessKeyId"), text(c, "SecretAccessKey"), text(c, "SessionToken"), text(c, "Expiration")};
  if (t.AccessKeyID.empty() || t.SecretAccessKey.empty()) return Fail(Error("malformed AssumeRole answer: no credentials"));
  return t;
}

}  // namespace rigkit::backup::stores

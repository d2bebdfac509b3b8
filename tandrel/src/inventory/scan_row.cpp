// Writer of scan rows.

#include "inventory/scan_row.h"

namespace inventory {

// Writes a scan row as one flat object, appending the members in a fixed order with the four parts
// of the key first.
json::Value ScanRow::serialize() const {
  json::Object o;
  // Room for twelve members that are written every time and three optional ones.
  o.reserve(15);
  o.push_back("family", key.family);
  o.push_back("kind", key.kind);
  o.push_back("scope", key.scope);
  o.push_back("name", key.name);
  o.push_back("source_root", source_root);
  o.push_back("path", path);
  o.push_back("origin", origin);
  // A known size of 0 is written as a number, so it stays distinct from null.
  o.push_back("size", size ? json::Value::u64(*size) : json::Value());
  if (description) o.push_back("description", *description);
  o.push_back("has_hooks", has_hooks);
  o.push_back("has_plaintext_secret", has_plaintext_secret);
  o.push_back("reported", reported);
  o.push_back("selected", selected);
  if (fingerprint) o.push_back("fingerprint", *fingerprint);
  if (!shadowed_by.empty()) o.push_back("shadowed_by", Shadow::list_to_value(shadowed_by));
  return o;
}

json::Value ScanRow::list_to_value(const std::vector<ScanRow>& rows) {
  return json::list_of(rows);
}

}  // namespace inventory

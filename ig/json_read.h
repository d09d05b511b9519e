// Reading the JSON form of a group (docs/ig-json.md): the text parsed, and a
// group filled from it with the errors that name their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "ig/ig_json.h"

namespace KVIG {

// Parses text; false with a one-line reason ("byte N: ...") on a syntax
// error.
bool parseJson(const std::string &text, json &out, std::string &error);
bool parseJson(const char *text, size_t size, json &out, std::string &error);

// The group of the JSON text of its form, with the version it gives (5 when
// absent) and, when form is given, the stored form (its bool addresses are
// the group's). Null when the text is not a group's JSON form: error is then
// the one-line reason that docs/ig-json.md gives ("byte N: ..." for a syntax
// error, "POINTER: ..." for a bad value). padding: how many bytes after the
// text may be read (the reader wants SIMDJSON_PADDING, 64, and copies the
// text when it has fewer). Memory that runs out raises std::bad_alloc.
std::unique_ptr<KV3D::CInstanceGroup> readGroupJson(const char *text, size_t size, uint32_t &version,
                                                    CStoredForm *form, std::string &error, size_t padding = 0);
// The bytes after a text that readGroupJson reads without a copy.
constexpr size_t JsonPadding = 64;

// readGroupJson of a document's text, for the callers that hold the
// document: fills a freshly constructed group; version receives the
// "version" member (5 when absent); form, when given, the stored form.
// Raises json exceptions whose text carries the pointer of the value at
// fault (see jsonErrorText).
void groupFromJson(const json &j, KV3D::CInstanceGroup &group, uint32_t &version, CStoredForm *form = nullptr);

// The plain fields of a group that a reading of its JSON form found no
// member for, by address.
using TAbsentFields = std::unordered_set<const void *>;
// The defaults of the form where a constructed record's would make a group
// that is not valid: an instance without "parent" has none (-1), not
// instance 0; a grid without "width" or "height" takes the one its cells and
// the other give (both missing: one row). Both readers of the form end with
// it, so that a member left out gives the same group from either.
void applyFormDefaults(KV3D::CInstanceGroup &group, const TAbsentFields &absent);

} // namespace KVIG

#pragma once
// The makers' small utility routines, shared by the service and the console.

#include <string>
#include <string_view>

namespace qel {

// Takes the first field of text, up to the first occurrence of delimiter, and
// removes it and the delimiter from text. A field that begins with a double
// quote may hold the delimiter: it ends at the first quote followed by the
// delimiter. Called repeatedly to walk a text's fields from left to right.
void ExtractField(std::string_view delimiter, std::string& text, std::string& field);

// The file version of an executable ("1.0.0.41") read from the version record
// embedded in the file; empty when the file has none or cannot be read.
std::string GetFileVersionString(const std::string& path);

}  // namespace qel

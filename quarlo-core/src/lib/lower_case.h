// Lower case for matching texts a person typed against texts a program
// wrote ("Relay" finds "relay:", "DÉJÀ" finds "déjà"): each character's
// simple lower-case mapping, one character for one.
#pragma once

#include <string>
#include <string_view>

namespace quarlo {

// The text with every character mapped to its simple lower case; bytes that
// are not UTF-8 become U+FFFD.
std::string lower_case(std::string_view utf8);
// The same into `out` (replaced), so a loop over many lines reuses one
// buffer.
void lower_case_into(std::string_view utf8, std::string& out);

}  // namespace quarlo

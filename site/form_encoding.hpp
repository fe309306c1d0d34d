#pragma once

#include <string>
#include <string_view>

// Appends `value` as the application/x-www-form-urlencoded serializer of the
// WHATWG URL standard does: letters, digits and "*-._" as they are, space as
// "+", every other byte as "%XX" with upper-case hex digits. The result can
// stand in an HTML attribute without ending it.
void appendFormEncoded(std::string_view value, std::string& out);

#pragma once

#include <string>
#include <string_view>

namespace pellory {

// Characters that change what text looks like without being seen, shared by
// every place that shows or stores text a peer or the server chose.

// Decodes UTF-8; every byte that does not start a well-formed sequence
// becomes U+FFFD.
std::u32string decodeUtf8(std::string_view text);
void appendUtf8(std::string& out, char32_t c);
std::string encodeUtf8(std::u32string_view text);

// Invisible format characters. Bidirectional controls reorder what the user
// sees ("invoice\u202Efdp.exe" reads as "invoiceexe.pdf"), zero-width ones hide
// characters between visible ones; neither belongs in text to trust. The
// zero-width joiner and non-joiner are not among them: scripts and emoji need
// them (see isZeroWidthJoiner).
bool isHiddenFormat(char32_t c);

// U+200C and U+200D.
bool isZeroWidthJoiner(char32_t c);

// C0 and C1 control characters and DEL.
bool isControl(char32_t c);

}  // namespace pellory

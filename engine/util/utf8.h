#pragma once
// UTF-8 checks and the lossy conversion of bytes (file names, C texts) to
// text.

#include <string>
#include <string_view>

namespace kavri {

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above
// U+10FFFF, no cut-short sequences.
bool valid_utf8(std::string_view bytes) noexcept;

// `bytes` as text: valid sequences kept, each maximal invalid part of a
// sequence replaced by one U+FFFD (a cut-short sequence is one part; every
// byte of an overlong form or encoded surrogate is one).
std::string lossy_utf8(std::string_view bytes);

// `text` without Unicode white space (the White_Space property) at either
// end: answers typed at the console, node_id.txt, texts from C callers.
// Bytes that are not UTF-8 are never white space and stay as they are.
std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace kavri

#pragma once
// Outside text made safe for one line of a log or a terminal. Every log
// message passes through it (base/log.cpp): log lines carry text from peers
// and engines, which must neither end a line, forge another one, nor drive
// the operator's terminal. Pure.
#include <string>
#include <string_view>

namespace base {

// `text` with its control characters written as escapes: line feed, carriage
// return and tab as \n, \r, \t, the rest of C0 and DEL as \xHH, C1
// (U+0080..U+009F) as \u00HH, and each byte that is not part of well-formed
// UTF-8 as \xHH. Everything else is kept as it is.
std::string escape_controls(std::string_view text);

}  // namespace base

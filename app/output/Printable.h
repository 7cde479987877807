// Printable: texts that come from modules, files or the update server, made safe for a terminal.
//
// Module names, version texts and server answers are not ours: an escape sequence in one of them
// would reach the user's terminal and act on it. _printable returns the text with every control
// character (C0, DEL and the C1 range) and every byte that is not part of valid UTF-8 replaced by
// '?'; valid UTF-8 text passes unchanged. Any thread.
// Threads: any thread (docs/architecture.md).
#pragma once

#include <string>

std::string _printable(const std::string& text);

// Numbers read from the platform's documents, and saving an edited document
// over its file without ever leaving it half written.
#pragma once

#include <cstdint>
#include <string>

#include <libxml/tree.h>

#include "opennebula/qv_opennebula_xml.h"

namespace qv_opennebula_common {

// The int written in `text`: decimal always ("010" is 10), blanks around it
// allowed.  Throws std::invalid_argument naming `element` and the text for
// anything that is not a decimal number (the empty text included) and
// std::out_of_range for a number outside int.
int decimal_int(const std::string& text, const char* element);

// "SIZE" (MiB, decimal) as a byte count, MiB times 2^20.  Throws like
// decimal_int, and std::out_of_range when the bytes do not fit 64 bits.
uint64_t size_mb_in_bytes(const std::string& text);

// Writes `doc` indented, as xmlSaveFormatFile would, into a temporary file in
// the directory of `path` (of a symbolic link: of the file it names), syncs
// it and renames it over that file, whose permissions it keeps (a new file
// gets 0666 less the umask).  True on
// success.  On failure the file is exactly as it was, the temporary file is
// gone and `error` says what failed.
bool save_document_in_place(xmlDoc* doc, const std::string& path,
                            std::string& error);

}  // namespace qv_opennebula_common

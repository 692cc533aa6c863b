// What the PC/SC backend's parts share: PC/SC failures as driver statuses, the reader list, and
// the listing behind ZELTAx_A_ListReaders (pcsc_list.cpp).
#pragma once

#ifdef _WIN32
#undef UNICODE  // the ANSI entry points: reader names are char strings on both systems
#undef _UNICODE
#include <windows.h>
#endif
#include <winscard.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zeltacore_ex.h"

namespace zeltacore_pcsc {

inline constexpr DWORD kResponseMax = 258;  // 256 data bytes and the status word

// "0x8010002E": a PC/SC result as people look it up.
std::string hex_of(LONG rv);
// The driver status for a PC/SC failure; a sentence for a person in *why when not null.
Status status_of(LONG rv, std::string *why = nullptr);
// The readers' names; rv is the PC/SC result of the listing.
std::vector<std::string> list_readers(SCARDCONTEXT context, LONG &rv);
// ZELTAx_A_ListReaders for PC/SC readers (arguments checked by the reader table).
Status list_readers_info(ZeltacoreReaderInfo *readers, uint32_t capacity, uint32_t *count, std::string &error);

}  // namespace zeltacore_pcsc

// placeholder until the emulated card lands
#include "zeltacore_ex.h"
extern "C" {
Status ZELTAx_A_Exchange(ReaderInstance, uint8_t *, uint16_t, uint8_t *, uint16_t *, int32_t, int32_t) { return ZELTACORE_ERR_NO_CARD; }
Status ZELTAx_A_SelectAgain(ReaderInstance, int32_t, int32_t) { return ZELTACORE_ERR_NO_CARD; }
Status ZELTAx_A_Open(const char *, ReaderInstance *reader, char *, size_t) { if (reader) *reader = nullptr; return ZELTACORE_ERR_NAME; }
Status ZELTAx_A_Close(ReaderInstance) { return ZELTACORE_ERR_BAD_HANDLE; }
}

/*
 * Wraps each FrontPanel library C call as a method of okCFrontPanel, passing the board handle the
 * object owns. Integer results become ErrorCode values unchanged, and pipe transfers return the
 * library's long count as is.
 */
#include "platform/frontpanel/frontpanel.hpp"

namespace OpalKellyLegacy {

// The handle is made here and kept for the object's whole life; copying is deleted so only one
// object ever frees it.
okCFrontPanel::okCFrontPanel() : board(okFrontPanel_Construct()) {}
// Frees the handle without closing the board first; any board open on it is left to the library's
// teardown.
okCFrontPanel::~okCFrontPanel() { okFrontPanel_Destruct(board); }

int okCFrontPanel::GetDeviceCount() { return okFrontPanel_GetDeviceCount(board); }
int okCFrontPanel::GetDeviceListModel(int index) { return okFrontPanel_GetDeviceListModel(board, index); }
// `serial` must hold 11 bytes, and the text written there may have no terminating zero.
void okCFrontPanel::GetDeviceListSerial(int index, char* serial) {
    okFrontPanel_GetDeviceListSerial(board, index, serial);
}
okCFrontPanel::ErrorCode okCFrontPanel::OpenBySerial(const std::string& serial) {
    // Any int the library returns is cast, so failures arrive as unnamed ErrorCode values other
    // than NoError.
    return ErrorCode(okFrontPanel_OpenBySerial(board, serial.c_str()));
}
void okCFrontPanel::Close() { okFrontPanel_Close(board); }
okCFrontPanel::ErrorCode okCFrontPanel::ResetFPGA() { return ErrorCode(okFrontPanel_ResetFPGA(board)); }
okCFrontPanel::ErrorCode okCFrontPanel::ConfigureFPGA(const std::string& bitfile) {
    return ErrorCode(okFrontPanel_ConfigureFPGA(board, bitfile.c_str()));
}
int okCFrontPanel::IsFrontPanelEnabled() { return okFrontPanel_IsFrontPanelEnabled(board); }
void okCFrontPanel::SetTimeout(int milliseconds) { okFrontPanel_SetTimeout(board, milliseconds); }
// The value is only held until UpdateWireIns sends it.
okCFrontPanel::ErrorCode okCFrontPanel::SetWireInValue(int endpoint, unsigned value, unsigned mask) {
    return ErrorCode(okFrontPanel_SetWireInValue(board, endpoint, value, mask));
}
okCFrontPanel::ErrorCode okCFrontPanel::UpdateWireIns() { return ErrorCode(okFrontPanel_UpdateWireIns(board)); }
// Reads the value latched by the last UpdateWireOuts, not the live one.
unsigned long okCFrontPanel::GetWireOutValue(int endpoint) { return okFrontPanel_GetWireOutValue(board, endpoint); }
okCFrontPanel::ErrorCode okCFrontPanel::UpdateWireOuts() { return ErrorCode(okFrontPanel_UpdateWireOuts(board)); }
okCFrontPanel::ErrorCode okCFrontPanel::ActivateTriggerIn(int endpoint, int bit) {
    return ErrorCode(okFrontPanel_ActivateTriggerIn(board, endpoint, bit));
}
// `length` must be a whole number of `block_size` blocks.
long okCFrontPanel::WriteToBlockPipeIn(int endpoint, int block_size, long length, unsigned char* data) {
    return okFrontPanel_WriteToBlockPipeIn(board, endpoint, block_size, length, data);
}
long okCFrontPanel::WriteToPipeIn(int endpoint, long length, unsigned char* data) {
    return okFrontPanel_WriteToPipeIn(board, endpoint, length, data);
}
long okCFrontPanel::ReadFromBlockPipeOut(int endpoint, int block_size, long length, unsigned char* data) {
    return okFrontPanel_ReadFromBlockPipeOut(board, endpoint, block_size, length, data);
}
long okCFrontPanel::ReadFromPipeOut(int endpoint, long length, unsigned char* data) {
    return okFrontPanel_ReadFromPipeOut(board, endpoint, length, data);
}

}  // namespace OpalKellyLegacy

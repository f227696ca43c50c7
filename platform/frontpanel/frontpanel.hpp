#pragma once

// The FrontPanel library calls that the USB plug-in makes, and the class through which it
// makes them. Written from what the plug-in relies on of each call; the library behind
// these declarations is the board vendor's, or our simulation of it.

#include <string>

#define FRONTPANEL_API __attribute__((visibility("default")))

extern "C" {

// One board handle of the library; opaque to its users.
typedef struct okFrontPanel_board okFrontPanel_board;

// Results typed int are error codes: 0 success, anything else failure.
FRONTPANEL_API okFrontPanel_board* okFrontPanel_Construct(void);
FRONTPANEL_API void okFrontPanel_Destruct(okFrontPanel_board* board);
// Boards attached; 0 or less means none.
FRONTPANEL_API int okFrontPanel_GetDeviceCount(okFrontPanel_board* board);
FRONTPANEL_API int okFrontPanel_GetDeviceListModel(okFrontPanel_board* board, int index);
// Writes the serial text of board `index` into `serial`, which holds 11 bytes; the text
// need not end in a zero byte.
FRONTPANEL_API void okFrontPanel_GetDeviceListSerial(okFrontPanel_board* board, int index, char* serial);
FRONTPANEL_API int okFrontPanel_OpenBySerial(okFrontPanel_board* board, const char* serial);
FRONTPANEL_API void okFrontPanel_Close(okFrontPanel_board* board);
FRONTPANEL_API int okFrontPanel_ResetFPGA(okFrontPanel_board* board);
FRONTPANEL_API int okFrontPanel_ConfigureFPGA(okFrontPanel_board* board, const char* bitfile);
// Exactly 1 when the loaded design serves FrontPanel requests.
FRONTPANEL_API int okFrontPanel_IsFrontPanelEnabled(okFrontPanel_board* board);
FRONTPANEL_API void okFrontPanel_SetTimeout(okFrontPanel_board* board, int milliseconds);
// Held under the mask until the next okFrontPanel_UpdateWireIns.
FRONTPANEL_API int okFrontPanel_SetWireInValue(okFrontPanel_board* board, int endpoint, unsigned value, unsigned mask);
FRONTPANEL_API int okFrontPanel_UpdateWireIns(okFrontPanel_board* board);
// The value as of the last okFrontPanel_UpdateWireOuts.
FRONTPANEL_API unsigned long okFrontPanel_GetWireOutValue(okFrontPanel_board* board, int endpoint);
FRONTPANEL_API int okFrontPanel_UpdateWireOuts(okFrontPanel_board* board);
FRONTPANEL_API int okFrontPanel_ActivateTriggerIn(okFrontPanel_board* board, int endpoint, int bit);
// Pipe transfers give the bytes moved, or a negative error.
FRONTPANEL_API long okFrontPanel_WriteToPipeIn(okFrontPanel_board* board, int endpoint, long length,
                                               unsigned char* data);
FRONTPANEL_API long okFrontPanel_ReadFromPipeOut(okFrontPanel_board* board, int endpoint, long length,
                                                 unsigned char* data);
// Block transfers move whole blocks: `length` is a multiple of `block_size`.
FRONTPANEL_API long okFrontPanel_WriteToBlockPipeIn(okFrontPanel_board* board, int endpoint, int block_size,
                                                    long length, unsigned char* data);
FRONTPANEL_API long okFrontPanel_ReadFromBlockPipeOut(okFrontPanel_board* board, int endpoint, int block_size,
                                                      long length, unsigned char* data);
}

namespace OpalKellyLegacy {

// Owns one board handle: construction makes it, destruction frees it (without resetting or
// closing the board). Each method makes the library call of its name on the handle.
class okCFrontPanel {
public:
    enum ErrorCode : int { NoError = 0 };

    okCFrontPanel();
    ~okCFrontPanel();
    okCFrontPanel(const okCFrontPanel&) = delete;
    okCFrontPanel& operator=(const okCFrontPanel&) = delete;

    int GetDeviceCount();
    int GetDeviceListModel(int index);
    // `serial` holds 11 bytes.
    void GetDeviceListSerial(int index, char* serial);
    ErrorCode OpenBySerial(const std::string& serial);
    void Close();
    ErrorCode ResetFPGA();
    ErrorCode ConfigureFPGA(const std::string& bitfile);
    int IsFrontPanelEnabled();
    void SetTimeout(int milliseconds);
    ErrorCode SetWireInValue(int endpoint, unsigned value, unsigned mask);
    ErrorCode UpdateWireIns();
    unsigned long GetWireOutValue(int endpoint);
    ErrorCode UpdateWireOuts();
    ErrorCode ActivateTriggerIn(int endpoint, int bit);
    long WriteToBlockPipeIn(int endpoint, int block_size, long length, unsigned char* data);
    long WriteToPipeIn(int endpoint, long length, unsigned char* data);
    long ReadFromBlockPipeOut(int endpoint, int block_size, long length, unsigned char* data);
    long ReadFromPipeOut(int endpoint, long length, unsigned char* data);

private:
    okFrontPanel_board* board;
};

}  // namespace OpalKellyLegacy

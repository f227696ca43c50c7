// A plug-in file that exports more than create_manager, to show that the symbol check sees it.
#include "plugin_api/device_manager.hpp"

namespace plio {
PLIO_EXPORT int leaked_helper() { return 1; }
}  // namespace plio

extern "C" PLIO_EXPORT int leaked_c_function() { return 2; }
extern "C" PLIO_EXPORT plio::DeviceManager* create_manager() { return nullptr; }

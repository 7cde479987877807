// Module's packet log: forwarded to its Link.
#include "api/Module.h"

namespace Kestrova {
namespace Halvorine {

aErr Module::enablePacketLog(const char* path) {
    return m_link ? m_link->enablePacketLog(path) : aErrConfiguration;
}

aErr Module::disablePacketLog() {
    return m_link ? m_link->disablePacketLog() : aErrConfiguration;
}

}  // namespace Halvorine
}  // namespace Kestrova

// Module: store slots and factory data, forwarded to the module's Link at the module's address.
#include "api/Module.h"

namespace Kestrova {
namespace Halvorine {

// The address is read at call time, so a change by setModuleAddress or by automatic addressing
// redirects every slot and factory-data call. Without a Link these calls return
// aErrInitialization, unlike the packet log (aErrConfiguration) and getLinkSpecifier
// (aErrNotReady).
aErr Module::storeSlotCapacity(uint8_t store, uint8_t slot, size_t* capacity) {
    if (!m_link) return aErrInitialization;
    return m_link->storeSlotCapacity(m_address, store, slot, capacity);
}

aErr Module::storeSlotSize(uint8_t store, uint8_t slot, size_t* size) {
    if (!m_link) return aErrInitialization;
    return m_link->storeSlotSize(m_address, store, slot, size);
}

// The data pointer and length go to the Link unchecked. Any validation happens there.
aErr Module::loadStoreSlot(uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
    if (!m_link) return aErrInitialization;
    return m_link->loadStoreSlot(m_address, store, slot, data, length);
}

aErr Module::unloadStoreSlot(uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                             size_t* count) {
    if (!m_link) return aErrInitialization;
    return m_link->unloadStoreSlot(m_address, store, slot, buffer, capacity, count);
}

// Buffer, capacity and count are forwarded as given. The Link alone decides how much is written
// and what `count` reports.
aErr Module::getFactoryData(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count) {
    if (!m_link) return aErrInitialization;
    return m_link->getFactoryData(m_address, option, buffer, capacity, count);
}

aErr Module::setFactoryData(uint8_t option, const uint8_t* data, size_t length) {
    if (!m_link) return aErrInitialization;
    return m_link->setFactoryData(m_address, option, data, length);
}

}  // namespace Halvorine
}  // namespace Kestrova

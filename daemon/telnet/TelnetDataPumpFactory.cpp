/*
 * Builds each pump with the registry and socket factory held here, so every pump made by one
 * factory answers through the same registry; the caller owns what it returns.
 */
#include "daemon/telnet/TelnetDataPumpFactory.h"

std::unique_ptr<TelnetDataPump> TelnetDataPumpFactory::Create(DataPumpClient* client,
                                                              std::recursive_mutex* lock,
                                                              KtTimerGroup* group,
                                                              SelectManager* manager) {
    return std::make_unique<TelnetDataPump>(client, lock, group, manager, sockets_, registry_);
}

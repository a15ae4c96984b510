// Remembers which connection speaks for the Bluetooth daemon, learned from
// the adapter lookup's reply and from the bus driver's NameOwnerChanged.

#include "daemon_owner.h"

#include <stdio.h>
#include <string.h>

void follow_daemon_owner(DaemonOwner *owner, const char *unique_name) {
    if (unique_name == nullptr || strlen(unique_name) >= sizeof owner->unique_name) {
        owner->unique_name[0] = '\0';
        return;
    }
    snprintf(owner->unique_name, sizeof owner->unique_name, "%s", unique_name);
}

bool is_daemon_owner(const DaemonOwner &owner, const char *sender) {
    return owner.unique_name[0] != '\0' && sender != nullptr &&
           strcmp(owner.unique_name, sender) == 0;
}

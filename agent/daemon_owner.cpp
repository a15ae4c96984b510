// Remembers which connection speaks for the Bluetooth daemon, learned from
// the adapter lookup's reply and from the bus driver's NameOwnerChanged.

#include "daemon_owner.h"

#include <stdio.h>
#include <string.h>

namespace {

// A bus name has at most 255 characters; "" while the name has no owner.
char owner[256];

} // namespace

void follow_daemon_owner(const char *unique_name) {
    if (unique_name == nullptr || strlen(unique_name) >= sizeof owner) {
        owner[0] = '\0';
        return;
    }
    snprintf(owner, sizeof owner, "%s", unique_name);
}

bool is_daemon_owner(const char *sender) {
    return owner[0] != '\0' && sender != nullptr && strcmp(owner, sender) == 0;
}

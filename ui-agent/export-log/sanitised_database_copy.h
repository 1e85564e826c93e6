#pragma once

// The copy is made by the system database's code, which the daemon shares.
#include "system-db/sanitised_database_copy.h"

#pragma once
// The host's table of slots, as the plug-in fills it.

#include "plugin/lifecycle.h"

/// Every slot the plug-in fills, each behind the boundary guard; every other entry null.
slot_table_t plugin_slot_table();

// DRIVE_ENTRY lives in system/ so that the port-level engines fill it too.
#pragma once

#include "system/drive_entry.h"

#pragma once
// Every lock and wait of this folder.
#include "platform/sync/condvar.h"
#include "platform/sync/mutex.h"
#include "platform/sync/park.h"
#include "platform/sync/shared_mutex.h"

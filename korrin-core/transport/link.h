#pragma once

// transport::Link is declared with the buffers it joins.
#include "common/buf/link.h"

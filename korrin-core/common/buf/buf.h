#pragma once

// Buffers, multi-buffers, the reader and writer interfaces and the copy loop.
#include "common/buf/buffer.h"
#include "common/buf/copy.h"
#include "common/buf/io.h"
#include "common/buf/multi_buffer.h"
#include "common/buf/timeout_reader.h"

#include <stdint.h>

#include "crypto/md5.h"

#include "api/ApiService.h"

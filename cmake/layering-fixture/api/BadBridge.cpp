#include "jni/Bridge.h"

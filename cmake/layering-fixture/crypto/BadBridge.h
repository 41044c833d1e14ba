#include "jni/JniStrings.h"

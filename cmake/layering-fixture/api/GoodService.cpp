// Mentioning #include "jni/Bridge.h" in a comment is fine.
#include <jni.h>

#include "api/ApiService.h"
#include "http/HttpClient.h"

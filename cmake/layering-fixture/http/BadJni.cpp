// The check must also read an indented directive.
// clang-format off
#include <curl/curl.h>
#  include <jni.h>

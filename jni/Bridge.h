// Process-wide state of the Java bridge, shared by the load hooks (Bridge.cpp) and the host
// lookups (HostLookups.cpp).
#pragma once

#include <jni.h>

#include <string>

// Classes are global references, made at load and deleted at unload; the method and field IDs
// stay valid for as long as their class is loaded. Written only while loading, read without a
// lock afterwards.
struct JniIds {
  jclass contextClass = nullptr;
  jclass telephonyManagerClass = nullptr;
  jclass buildClass = nullptr;
  jclass buildVersionClass = nullptr;
  jclass settingsSecureClass = nullptr;
  jclass controllerClass = nullptr;
  jmethodID getSystemServiceMethod = nullptr;
  jmethodID getDeviceIdMethod = nullptr;
  jmethodID sharedMethod = nullptr;
  jmethodID getConfigMethod = nullptr;
  jmethodID getAppSecretMethod = nullptr;
  jfieldID telephonyServiceField = nullptr;
  jfieldID fingerprintField = nullptr;
};

extern JavaVM* gVm;
extern JniIds gIds;

// The Java string as standard UTF-8 ("" for null).
std::string jstringToUtf8(JNIEnv* env, jstring text);

// Registers the eleven natives on the SDK class; false when the class or any entry is missing.
bool registerNatives(JNIEnv* env);

// Fills gIds in member order; false at the first class or member that cannot be found (entries
// filled so far stay).
bool cacheIds(JNIEnv* env);

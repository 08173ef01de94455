#pragma once

#include <jni.h>

#include <string>

namespace ostrel {
namespace bridges {

// Copies a Java String as modified UTF-8. Throws std::invalid_argument for a null String and
// std::runtime_error when the JVM cannot hand out the characters (its exception is pending).
std::string fromJava(JNIEnv* env, jstring text);

// A new local Java String from UTF-8 text; an invalid byte sequence becomes U+FFFD, so text
// from OpenVPN never reaches the JVM as malformed modified UTF-8. Null (with a pending Java
// exception) when the JVM cannot make the String.
jstring toJava(JNIEnv* env, const char* text);

}  // namespace bridges
}  // namespace ostrel

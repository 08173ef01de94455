#pragma once

// Texts between the JNI exports and Java. Any thread that holds a JNIEnv; no lock.

#include <jni.h>

#include <string>

namespace bridges {

// The modified UTF-8 characters of a Java String, held while the object lives. A null String
// gives a null text; so does a String whose characters the JVM cannot hand out, which leaves
// the JVM's exception pending and makes failed() true.
class JavaText {
public:
    JavaText(JNIEnv* env, jstring text);
    ~JavaText();
    JavaText(const JavaText&) = delete;
    JavaText& operator=(const JavaText&) = delete;

    const char* get() const { return chars; }
    bool failed() const { return string != nullptr && chars == nullptr; }

private:
    JNIEnv* env;
    jstring string;
    const char* chars;
};

// A new local Java String of the bytes of `text` read as UTF-8: a byte sequence that is not
// UTF-8 becomes U+FFFD, so no text reaches the JVM as malformed modified UTF-8. Null, with the
// JVM's exception pending, when the String cannot be made.
jstring toJavaString(JNIEnv* env, const std::string& text);

}  // namespace bridges

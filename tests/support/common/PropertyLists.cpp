/*
 * Composes small Python programs around plistlib and json and runs each through the shell, so
 * tests write and read property lists with a reader other than the product's. The reading
 * functions end with the same JSON dump line.
 */
#include "PropertyLists.h"

#include "Shell.h"

namespace testsupport {

namespace {

// Runs the Python `program` with `argument` as sys.argv[1]; its output without the last newline.
std::string python(const std::string& program, const std::string& argument = "") {
    // Every trailing newline is stripped, so results compare directly against JSON text.
    std::string out =
        runOrFail("/usr/bin/python3 -c " + shellQuote("import json,plistlib,sys\n" + program) +
                  " " + shellQuote(argument));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

const char kDump[] = "print(json.dumps(v,sort_keys=True,default=repr))";

}  // namespace

void writePropertyList(const std::string& path, const std::string& literal) {
    python("plistlib.dump(" + literal + ",open(sys.argv[1],'wb'))", path);
}

std::string propertyListJson(const std::string& path, const std::string& expression) {
    return python("p=plistlib.load(open(sys.argv[1],'rb'))\nv=" + expression + "\n" + kDump, path);
}

std::string pythonJson(const std::string& literal, const std::string& statements) {
    return python("v=" + literal + "\n" + statements + "\n" + kDump);
}

}  // namespace testsupport

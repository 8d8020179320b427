// Where a test program makes its temporary folders. While a test program
// runs, it keeps one folder of its own under /tmp (made and removed with all
// it holds by tests/harness/TestLogSink.cpp) and names it in COS_TEST_TMP for
// the processes it starts. A death test's child is a new run of the same
// program that ends without tearing its fixture down: it inherits the name
// and makes its folders there, so they go with the parent's folder. Outside
// such a run (a benchmark, a fuzz target): /tmp.
#pragma once

#include <cstdlib>
#include <string>

namespace testtmp {

constexpr const char* kVariable = "COS_TEST_TMP";

// A template for mkdtemp: "<folder>/<stem>.XXXXXX".
inline std::string dirTemplate(const char* stem)
{
    const char* base = std::getenv(kVariable);
    return std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/" + stem + ".XXXXXX";
}

}  // namespace testtmp

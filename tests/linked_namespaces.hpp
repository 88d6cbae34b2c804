// Test helper: two network namespaces made by the test and joined by a veth pair, with the
// addresses <subnet>.1/24 and <subnet>.2/24 and loopback up in each; removed with the object.
// Nothing the test sends there reaches the machine's own interfaces.
#pragma once

#include <string>
#include <vector>

#include <unistd.h>

#include "child_process.hpp"

namespace fixtures {

class LinkedNamespaces {
public:
    // Names are the prefixes with this process's id; made() is false when namespaces cannot be
    // created here, linked() when the veth pair failed.
    LinkedNamespaces(const std::string& prefixA, const std::string& prefixB,
                     const std::string& vethA, const std::string& vethB,
                     const std::string& subnet) {
        const std::string tag = std::to_string(::getpid() % 100000);
        if (run({"ip", "netns", "add", prefixA + tag}).status != 0) return;
        a_ = prefixA + tag;
        if (run({"ip", "netns", "add", prefixB + tag}).status != 0) return;
        b_ = prefixB + tag;
        const std::string va = vethA + tag, vb = vethB + tag;
        const std::vector<std::vector<std::string>> setup = {
            {"ip", "link", "add", va, "type", "veth", "peer", "name", vb},
            {"ip", "link", "set", va, "netns", a_},
            {"ip", "link", "set", vb, "netns", b_},
            {"ip", "-n", a_, "addr", "add", subnet + ".1/24", "dev", va},
            {"ip", "-n", b_, "addr", "add", subnet + ".2/24", "dev", vb},
            {"ip", "-n", a_, "link", "set", "lo", "up"},
            {"ip", "-n", b_, "link", "set", "lo", "up"},
            {"ip", "-n", a_, "link", "set", va, "up"},
            {"ip", "-n", b_, "link", "set", vb, "up"},
        };
        for (const auto& command : setup)
            linked_ = linked_ && run(command).status == 0;
    }
    ~LinkedNamespaces() {
        for (const auto& ns : {a_, b_})
            if (!ns.empty()) run({"ip", "netns", "del", ns});
    }
    LinkedNamespaces(const LinkedNamespaces&) = delete;
    LinkedNamespaces& operator=(const LinkedNamespaces&) = delete;

    bool made() const { return !a_.empty() && !b_.empty(); }
    bool linked() const { return made() && linked_; }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

private:
    std::string a_, b_;
    bool linked_ = true;
};

} // namespace fixtures

// A small bus object on the export base for tests and benchmarks: its methods and signals
// are filled in by the test before export; its properties are the four public fields.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "daemon/dbus_proxy.h"

namespace tavrin::test {

using namespace ::tavrin::daemon;

class TestObject final : public DBusCore {
public:
    explicit TestObject(std::string iface, std::string path = "", std::string name = "")
        : iface_(std::move(iface)),
          path_(path.empty() ? "/" + DotsToSlashes(iface_) : std::move(path)),
          name_(name.empty() ? iface_ : std::move(name)) {}
    ~TestObject() override { proxy.Unexport(); }

    std::string GetDBusInterface() const override { return iface_; }
    std::string GetDBusName() const override { return name_; }
    std::string GetDBusPath() const override { return path_; }
    std::vector<MethodSpec> MakeMethods() override { return methods; }
    std::vector<SignalSpec> MakeSignals() override { return signals; }
    PropSpec MakePropSpec() override {
        return {{iface_, {Name, Count, Enabled, Info}}};
    }

    std::vector<MethodSpec> methods;
    std::vector<SignalSpec> signals;

    bus::Prop<std::string> Name {"Name"};
    bus::Prop<int64_t> Count {"Count"};
    bus::Prop<bool> Enabled {"Enabled"};
    bus::Prop<bus::VarMap> Info {"Info"};

    DBusProxy proxy;

private:
    static std::string DotsToSlashes(std::string s) {
        for (char& c : s)
            if (c == '.') c = '/';
        return s;
    }
    std::string iface_, path_, name_;
};

}  // namespace tavrin::test

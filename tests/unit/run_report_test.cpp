// The last run's report: what a client reads to learn what happened to each module, and
// how it tells the run it asked for from the one before.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sync/run_report.h"

namespace tavrin::sync {
namespace {

using nlohmann::json;

TEST(RunReport, EmptyBeforeTheFirstRun) { EXPECT_EQ(RunReport().JSON(), "{}"); }

TEST(RunReport, EachModuleKeepsItsOutcomeAndAFailureItsCodeAndText) {
    RunReport r;
    r.Begin();
    // Five modules are registered and four get an outcome below. That leaves "power" as the
    // registered module nobody reports on, and "appearance" as one never registered.
    for (const char* m : {"dock", "power", "network", "audio", "background"}) r.Registered(m);
    r.Note("dock", ModuleOutcome::kUploaded, "17000000000001");
    r.Note("background", ModuleOutcome::kApplied, "17000000000002");
    r.Note("network", ModuleOutcome::kSwitchedOff);
    r.Failed("audio", 1011, "the settings daemon did not answer");
    // The report can be read in the middle of a run: "end" stays 0 and the state code stays 100
    // until Finish sets both.
    json running = json::parse(r.JSON());
    EXPECT_EQ(running["end"], 0) << "still running";
    EXPECT_EQ(running["state"]["code"], 100);
    r.Finish(200, "Synchronized");

    json doc = json::parse(r.JSON());
    EXPECT_EQ(doc["run"], 1);
    EXPECT_GT(doc["end"].get<int64_t>(), 0);
    EXPECT_EQ(doc["state"], (json {{"code", 200}, {"message", "Synchronized"}}));
    const json& m = doc["modules"];
    EXPECT_EQ(m.size(), 11u) << "every supported module is accounted for";
    // Whole objects are compared, so a stray key fails too. An outcome noted without a version has
    // no "version" key, and only the failure carries a code and a message.
    EXPECT_EQ(m["dock"], (json {{"outcome", "uploaded"}, {"version", "17000000000001"}}));
    EXPECT_EQ(m["background"], (json {{"outcome", "applied"}, {"version", "17000000000002"}}));
    EXPECT_EQ(m["power"], (json {{"outcome", "unchanged"}}));
    EXPECT_EQ(m["network"], (json {{"outcome", "switched-off"}}));
    EXPECT_EQ(m["audio"], (json {{"outcome", "failed"}, {"code", 1011}, {"message", "the settings daemon did not answer"}}));
    EXPECT_EQ(m["appearance"], (json {{"outcome", "not-registered"}}));
}

TEST(RunReport, ANewRunForgetsTheLastOnesOutcomesAndCountsOn) {
    RunReport r;
    r.Begin();
    r.Failed("dock", 1008, "upload failed");
    r.Finish(1005, R"({"code":1005,"module":"index","message":"boom"})");
    r.Begin();
    json doc = json::parse(r.JSON());
    EXPECT_EQ(doc["run"], 2);
    // "dock" failed in run 1 and is not registered in run 2, so neither its failure nor its
    // registration may carry over. Only the run counter does.
    EXPECT_EQ(doc["modules"]["dock"]["outcome"], "not-registered");
    EXPECT_EQ(doc["end"], 0);
}

}  // namespace
}  // namespace tavrin::sync

#pragma once
// A pipes folder beside a migrated database and the installed fake agent, for the tests of the
// pipe manager and of the engine's pipe routes: pipes are written with add_pipe, and options()
// gives a manager's options over this folder, database and agent.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../fake_agent.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/agents/agent_executor.h"
#include "glimmerbox/core/pipes/pipe_manager.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/test/migrated_db.h"

namespace glimmerbox::core::pipes::testing {

class PipeFixture : public agents::testing::FakeAgentTest {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto db = glimmerbox::test::create_database(runtime_, dir_.path() / "db.sqlite");
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
    pipes_dir_ = paths_.data_dir / "pipes";
    std::filesystem::create_directories(pipes_dir_);
  }
  // Whatever the test kept of the manager or a server goes first (release_before_shutdown).
  void TearDown() override {
    release_before_shutdown();
    db_.reset();
    runtime_.shutdown();
  }
  virtual void release_before_shutdown() {}

  // A pipe folder with its pipe.md and the fake agent's switches (a JSON object's text).
  void add_pipe(const std::string& name, const std::string& front_matter, const std::string& fake = "{}") {
    std::filesystem::create_directories(pipes_dir_ / name);
    std::ofstream(pipes_dir_ / name / "pipe.md") << "---\n" << front_matter << "---\n\nSummarise my day.\n";
    std::ofstream(pipes_dir_ / name / "fake-pi.json") << fake;
  }

  // The fake agent as "pi", the database's execution store, this test's home.
  PipeManagerOptions options() {
    PipeManagerOptions o;
    o.pipes_dir = pipes_dir_;
    o.agents["pi"] = std::make_shared<agents::PiAgent>(paths_, "https://cloud.example/v1", std::nullopt);
    o.store = make_database_execution_store(db_);
    o.home = paths_.home;
    return o;
  }

  base::Runtime runtime_;
  std::shared_ptr<db::DatabaseManager> db_;
  std::filesystem::path pipes_dir_;
};

}  // namespace glimmerbox::core::pipes::testing

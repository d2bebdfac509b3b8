// Params of the folder scan and session import methods.

#include "params/import_params.h"

#include "params_test_support.h"

namespace {

using params_test::Case;
using params_test::outcome;
using namespace tandrel;

// Checks the readers for folder scans and session imports, first by refusal text and then by the
// values left when only the path is given. The cases also set apart a record that must be an
// object or array from an optional record, for which null is a valid way to say nothing.
class ImportParams : public testing::TestWithParam<Case> {};

TEST_P(ImportParams, Refusal) {
  EXPECT_EQ(GetParam().read(GetParam().params), GetParam().expected);
}

// Within SyncPrescanParams null is accepted for "max_files" but refused for "excludes", which may
// only be left out. SessionImportListParams accepts an empty object yet refuses null, unless it is
// wrapped in std::optional.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportParams,
    testing::Values(
        Case{outcome<UploadScanParams>, "absent", "missing field `path`"},
        Case{outcome<UploadScanParams>, R"({"path":null})", "invalid type: null, expected path string"},
        Case{outcome<SyncPrescanParams>, R"({"path":"/p","max_files":null})", "ok"},
        Case{outcome<SyncPrescanParams>, R"({"path":"/p","excludes":null})",
             "invalid type: null, expected a sequence"},
        Case{outcome<SyncPrescanParams>, R"({"path":"/p","excludes":["a",1]})",
             "invalid type: integer `1`, expected a string"},
        Case{outcome<SyncPrescanParams>, R"({"path":"/p","timeout_ms":-1})",
             "invalid value: integer `-1`, expected u64"},
        Case{outcome<SessionImportListParams>, "absent", "ok"},
        Case{outcome<std::optional<SessionImportListParams>>, "null", "ok"},
        Case{outcome<SessionImportListParams>, "null", "invalid type: null, expected struct P"},
        Case{outcome<SessionImportPrepareParams>, R"({"id":"x"})", "missing field `out_dir`"},
        Case{outcome<SessionImportPrepareParams>, R"(["x","/o"])", "ok"}));

TEST(ImportParamsValues, Defaults) {
  auto pre = parse_params<SyncPrescanParams>(params_test::params_of(R"({"path":"/p"})"));
  ASSERT_TRUE(pre.has_value());
  EXPECT_TRUE(pre->excludes.empty());
  // An absent limit stays absent instead of becoming 0, so whoever uses it can tell the two apart.
  EXPECT_FALSE(pre->max_files.has_value());
  EXPECT_FALSE(pre->timeout_ms.has_value());
  auto list = parse_params<std::optional<SessionImportListParams>>(json::Value());
  // There are two layers: this one says the parse succeeded, the next that it produced no record.
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE(list->has_value());
}

}  // namespace

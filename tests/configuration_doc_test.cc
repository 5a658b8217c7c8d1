// docs/configuration.md lists the schema of each settings file. The tables
// there are the ones printed from the schemas the loaders check against, so
// the page cannot drift from what the programs accept.
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "config.h"
#include "ostrel/config.h"
#include "ostrel/upnp/upnp.h"
#include "test_paths.h"

namespace {

struct DocumentedFile {
  const char* name;
  const std::vector<veltra::SettingSpec>& (*schema)();
};

const DocumentedFile DOCUMENTED_FILES[] = {
    {"config.ini", veltra::config_ini_schema},
    {"config.yaml", ostrel::config_yaml_schema},
    {"UPNP_conf.yaml", ostrel::ports_file_schema},
};

std::string documented_table(const DocumentedFile& f) {
  return std::string("<!-- table of ") + f.name + ", printed from its schema -->\n" +
         veltra::schema_table_markdown(f.schema()) + "<!-- end of table -->\n";
}

}  // namespace

TEST(ConfigurationDoc, EveryTableIsTheOneItsSchemaPrints) {
  const std::string doc_path = veltra::testing::source_dir() + "/docs/configuration.md";
  const std::string doc = veltra::read_file(doc_path).value_or("");
  ASSERT_FALSE(doc.empty()) << doc_path;
  for (const auto& f : DOCUMENTED_FILES) {
    const std::string table = documented_table(f);
    if (doc.find(table) == std::string::npos) {
      ADD_FAILURE() << doc_path << " does not hold the current table of " << f.name
                    << "; replace it (markers included) with:\n"
                    << table;
    }
  }
}

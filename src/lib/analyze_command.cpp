// analyze_stock: placeholder until the daily analysis lands.
#include "lib/command_bodies.h"

namespace vornitel::lib {

Result<models::AnalysisResult> analyze_stock_command(const api::Settings&, const AnalyzeArgs&) {
  return fail("命令 analyze_stock 暂不可用: not implemented yet");
}

} // namespace vornitel::lib

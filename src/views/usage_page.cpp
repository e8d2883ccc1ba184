/*
 * Shows the recorded relay traffic as one line of text and, below it, the donation picture scaled
 * to fit. Both come ready-made from the state; this code formats and draws them without loading
 * anything.
 */
#include "views/usage_page.h"

#include <algorithm>
#include <cstdio>

#include <imgui.h>

#include "base/ui_thread.h"
#include "views/widgets.h"

namespace jx {

std::string relay_usage_line(const RelayUsageReport& report) {
  if (!report.received) return std::string(kRelayUsageWaiting);
  char gb[64];
  // Divides by a thousand million, not 2^30: 1,500,000,000 reads "1.50".
  std::snprintf(gb, sizeof gb, "%.2f", static_cast<double>(report.trial_used) / 1'000'000'000.0);
  return std::string("已记录的中继流量：") + gb + " GB";
}

float donation_picture_limit(float available_width) { return available_width < 300 ? available_width : 300; }

void usage_page(const UiState& ui, ViewState& vs) {
  JX_ASSERT_UI_THREAD();
  const Palette& p = palette(vs.dark_theme);
  page_header(p.text, p.text_secondary, "用量与捐赠", "你可以自愿扫码支持澄岚的开发与维护。");
  sized_text(relay_usage_line(ui.services.relay_usage), 12.5f, p.text_secondary);
  ImGui::Dummy(ImVec2(1, 12));
  sized_text("自愿捐赠", 15, p.text);
  const DonationPicture& picture = vs.donation;
  // With neither a usable texture nor a failure, nothing is drawn below the heading.
  if (picture.texture != nullptr && picture.width > 0 && picture.height > 0) {
    const float limit = std::max(1.0f, donation_picture_limit(ImGui::GetContentRegionAvail().x));
    // The longer side decides: 600 by 400 with a limit of 300 is halved to 300 by 200. Smaller
    // pictures are not enlarged.
    const float scale = std::min(1.0f, limit / std::max(picture.width, picture.height));
    ImGui::Image(picture.texture, ImVec2(picture.width * scale, picture.height * scale));
    note_last_item("donation-qr");
  } else if (picture.failed) {
    sized_text(kDonationLoadFailed, 12.5f, p.danger);
  }
}

}  // namespace jx

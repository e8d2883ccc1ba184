#pragma once
// One frame of an outside feature as the application runs it, for tests of a feature with its
// views: the feature takes its workers' reports in and publishes its report, the view draws it,
// the feature carries out what the view asked for.

#include <gtest/gtest.h>

#include "app/outside_feature.h"
#include "model/outside_services.h"
#include "model/ui_state.h"
#include "views/view_state.h"

namespace jx::testing {

// `draw(rows)` draws the views from the published rows into `vs`; every action they emit must
// be the feature's own. Returns what the poll and the actions asked of the window.
template <typename Draw>
OutsideEffects feature_frame(OutsideFeature& feature, const OutsideFrame& frame, ViewState& vs, Draw draw) {
  OutsideEffects effects = feature.poll(frame);
  ServiceRows rows;
  feature.publish(rows);
  vs.actions.clear();
  draw(static_cast<const ServiceRows&>(rows));
  for (const UiAction& action : vs.actions) {
    std::optional<OutsideEffects> ran = feature.run(action, frame);
    EXPECT_TRUE(ran.has_value()) << "an action the feature does not carry out";
    if (ran) effects.merge(std::move(*ran));
  }
  vs.actions.clear();
  return effects;
}

template <typename Draw>
OutsideEffects feature_frame(OutsideFeature& feature, const UiState& ui, ViewState& vs, Draw draw) {
  return feature_frame(feature, OutsideFrame{ui, nullptr, nullptr}, vs, draw);
}

}  // namespace jx::testing

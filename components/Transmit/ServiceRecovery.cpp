// The failure actions of the agent's service, the same under both service managers.
#include "components/Transmit/ServiceRecovery.h"

namespace kv::transmit {

BOOL ConfigureRecovery(SC_HANDLE service) {
  SC_ACTION actions[3];
  for (SC_ACTION& action : actions) {
    action.Type = SC_ACTION_RESTART;
    action.Delay = 60 * 1000;
  }
  SERVICE_FAILURE_ACTIONSW failure = {};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  return ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
}

}  // namespace kv::transmit

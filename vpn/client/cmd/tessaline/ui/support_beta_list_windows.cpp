/*
 * Rebuilds the beta window's ticket list and picks the hint that goes with it. The filtered
 * tickets, their labels and the rows are filled in one order, so a row number indexes both
 * vectors. updateControls comes last because it reads betaTicketItems to decide whether the list
 * is enabled.
 */
#include "vpn/client/cmd/tessaline/ui/support_beta_list_windows.h"

#include <QLabel>
#include <QListWidget>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/support/support_cache.h"
#include "vpn/client/cmd/tessaline/support/support_labels.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"

namespace tessaline {

void refreshBetaSupportTickets(clientUI& ui, const std::vector<supportTicketSummary>& tickets) {
  if (!ui.betaTicketList) return;
  ui.betaTicketItems = visibleSupportTickets(tickets);
  ui.betaTicketLabels.clear();
  for (const supportTicketSummary& t : ui.betaTicketItems) {
    ui.betaTicketLabels.push_back(betaSupportTicketListLabel(t));
  }
  // addItem appends, so old rows left here would stay above the new ones.
  ui.betaTicketList->clear();
  for (const std::string& label : ui.betaTicketLabels) {
    ui.betaTicketList->addItem(QString::fromStdString(label));
  }
  std::string hint;
  if (!ui.betaTicketLabels.empty()) {
    ui.betaTicketList->setCurrentRow(0);
    hint = "Дважды щёлкните по заявке, чтобы открыть переписку.";
  } else {
    ui.betaTicketList->setCurrentRow(-1);
    hint = base::trimSpace(ui.accountResponse.Name).empty()
               ? "Заявки появятся после входа в аккаунт."
               : "Активных заявок пока нет.";
  }
  if (ui.betaTicketHint) ui.betaTicketHint->setText(QString::fromStdString(hint));
  updateControls(ui);
}

}  // namespace tessaline

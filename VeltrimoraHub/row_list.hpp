#pragma once

// Lists of rows (paired phones, folders, addresses) that a view builds anew whenever the
// controller announces a new list.

class QLayout;

namespace veltrimora {

// Takes every row out of the layout. The rows go once the event at hand is handled, since one
// of them may hold the button whose click changed the list.
void clearRows(QLayout* layout);

}  // namespace veltrimora

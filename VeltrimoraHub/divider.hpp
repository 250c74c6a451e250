#pragma once

// The thin line between the sections of the panel and the guide window.

#include <QFrame>

namespace veltrimora {

class Divider : public QFrame {
    Q_OBJECT

  public:
    explicit Divider(QWidget* parent = nullptr);
};

}  // namespace veltrimora

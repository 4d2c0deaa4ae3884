/*
 * Maintains the owner tree and the notices sent when components come and go. A component joins its
 * owner in its constructor and leaves in its destructor, which then deletes what it owns.
 * Components under different owners can register with each other, and the link is kept on both
 * sides so that whichever goes first is removed from the other's list.
 */
#include "platform/Component.h"

#include <algorithm>

namespace vrlb {

TComponent::TComponent(TComponent* AOwner) : FOwner(nullptr) {
  // The owner and siblings hear opInsert from inside this base constructor, so their handlers must
  // not yet treat the component as its derived type.
  if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  FDestroying = true;
  // Tell those who asked, then the owner's family, then free what we own.
  auto notifies = FFreeNotifies;
  FFreeNotifies.clear();
  for (TComponent* c : notifies) {
    c->Notification(this, TOperation::opRemove);
    // Drops the back link here too, so it goes even if an override of Notification does not call
    // the base method.
    auto& back = c->FFreeNotifies;
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
  }
  if (FOwner) FOwner->RemoveComponent(this);
  // Each deleted child calls RemoveComponent on this owner, which shortens the list and lets the
  // loop end.
  while (!FComponents.empty()) {
    TComponent* c = FComponents.back();
    delete c;  // removes itself from FComponents
  }
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == TOperation::opRemove) {
    FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent), FFreeNotifies.end());
  }
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
      AComponent->FFreeNotifies.end())
    AComponent->FFreeNotifies.push_back(this);
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (!AComponent) return;
  auto& v = AComponent->FFreeNotifies;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent), FFreeNotifies.end());
}

void TComponent::InsertComponent(TComponent* c) {
  FComponents.push_back(c);
  c->FOwner = this;
  for (TComponent* sib : FComponents)
    if (sib != c) sib->Notification(c, TOperation::opInsert);
  Notification(c, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* c) {
  FComponents.erase(std::remove(FComponents.begin(), FComponents.end(), c), FComponents.end());
  c->FOwner = nullptr;
  // An owner in destruction sends no notices about the children it is deleting.
  if (FDestroying) return;
  Notification(c, TOperation::opRemove);
  for (TComponent* sib : FComponents) sib->Notification(c, TOperation::opRemove);
}

}  // namespace vrlb

// Favourites: adding the page's files under a name, applying one, ordering the list.
#include "ops/session.h"

namespace tarvik {

void Session::showFavourites() {
  std::vector<std::string> names;
  names.reserve(favourites_.size());
  for (const auto& f : favourites_) names.push_back(f.Name);
  front_.setFavourites(names);
}

void Session::acAddFavorExecute(const std::string& name) {
  Favourite f;
  f.Name = name;
  if (pageIndex_ == 0) {
    f.group.File1 = front_.text(Label::PicFileName);
    f.group.File2 = front_.text(Label::EEFileName);
    front_.setText(Label::PicFavor, name);
  } else {
    f.group.File1 = front_.text(Label::AvrPmFile);
    f.group.File2 = front_.text(Label::AvrDmFile);
    f.group.File3 = front_.text(Label::AvrEeFile);
    front_.setText(Label::AvrFavor, name);
  }
  f.group.Chip = CardTypeText(cardIndex_);
  favourites_.push_back(std::move(f));
  showFavourites();
}

void Session::ItemClick(int favourite) {
  if (favourite < 0 || favourite >= static_cast<int>(favourites_.size())) return;
  const Favourite f = favourites_[favourite];  // a copy: the handlers below run on
  const int index = FindCardType(f.group.Chip);
  front_.setCardSelection(index);
  cbxChipChange(index);
  if (pageIndex_ == 0) {
    front_.setText(Label::PicFileName, f.group.File1);
    front_.setText(Label::EEFileName, f.group.File2);
    acPIC_File_Select();
    acPIC_EE_File_Select();
    front_.setText(Label::PicFavor, f.Name);
  } else {
    front_.setText(Label::AvrPmFile, f.group.File1);
    front_.setText(Label::AvrDmFile, f.group.File2);
    front_.setText(Label::AvrEeFile, f.group.File3);
    acAVR_PM_File_Select();
    acAVR_DM_File_Select();
    acAVR_EE_File_Select();
    front_.setText(Label::AvrFavor, f.Name);
  }
}

void Session::applyFavouriteOrder(const std::vector<int>& order) {
  std::vector<Favourite> kept;
  std::vector<bool> taken(favourites_.size(), false);
  for (int position : order) {
    if (position < 0 || position >= static_cast<int>(favourites_.size())) continue;
    if (taken[position]) continue;  // each favourite appears once
    taken[position] = true;
    kept.push_back(favourites_[position]);
  }
  favourites_ = std::move(kept);
  showFavourites();
}

}  // namespace tarvik

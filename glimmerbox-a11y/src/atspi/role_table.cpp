#include "atspi/role_table.h"

namespace glimmerbox::a11y::detail {

std::string_view control_type_for_role(AtspiRole role, bool editable) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return "Button";
    case ATSPI_ROLE_CHECK_BOX: return "CheckBox";
    case ATSPI_ROLE_RADIO_BUTTON: return "RadioButton";
    case ATSPI_ROLE_COMBO_BOX: return "ComboBox";
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_EDITBAR:
      return "Edit";
    case ATSPI_ROLE_TEXT: return editable ? "Edit" : "Text";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_ACCELERATOR_LABEL:
    case ATSPI_ROLE_DESCRIPTION_TERM:
    case ATSPI_ROLE_DESCRIPTION_VALUE:
    case ATSPI_ROLE_MARK:
    case ATSPI_ROLE_SUBSCRIPT:
    case ATSPI_ROLE_SUPERSCRIPT:
      return "Text";
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_TERMINAL:
      return "Document";
    case ATSPI_ROLE_LINK: return "Hyperlink";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return "MenuItem";
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
      return "Menu";
    case ATSPI_ROLE_MENU_BAR: return "MenuBar";
    case ATSPI_ROLE_PAGE_TAB: return "TabItem";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "Tab";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
    case ATSPI_ROLE_DESCRIPTION_LIST:
      return "List";
    case ATSPI_ROLE_LIST_ITEM: return "ListItem";
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return "Tree";
    case ATSPI_ROLE_TREE_ITEM: return "TreeItem";
    case ATSPI_ROLE_TABLE: return "Table";
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_TABLE_ROW:
      return "DataItem";
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER:
      return "HeaderItem";
    case ATSPI_ROLE_HEADER: return "Header";
    case ATSPI_ROLE_STATUS_BAR: return "StatusBar";
    case ATSPI_ROLE_TOOL_BAR: return "ToolBar";
    case ATSPI_ROLE_TOOL_TIP: return "ToolTip";
    case ATSPI_ROLE_SCROLL_BAR: return "ScrollBar";
    case ATSPI_ROLE_SLIDER: return "Slider";
    case ATSPI_ROLE_SPIN_BUTTON: return "Spinner";
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR:
      return "ProgressBar";
    case ATSPI_ROLE_SEPARATOR: return "Separator";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
    case ATSPI_ROLE_IMAGE_MAP:
    case ATSPI_ROLE_ANIMATION:
      return "Image";
    case ATSPI_ROLE_CALENDAR: return "Calendar";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER:
    case ATSPI_ROLE_FONT_CHOOSER:
    case ATSPI_ROLE_NOTIFICATION:
      return "Window";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_GLASS_PANE:
    case ATSPI_ROLE_OPTION_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_DESKTOP_FRAME:
    case ATSPI_ROLE_EMBEDDED:
    case ATSPI_ROLE_APPLICATION:
    case ATSPI_ROLE_AUTOCOMPLETE:
      return "Pane";
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_BLOCK_QUOTE:
    case ATSPI_ROLE_ARTICLE:
    case ATSPI_ROLE_LANDMARK:
    case ATSPI_ROLE_FOOTER:
    case ATSPI_ROLE_LOG:
    case ATSPI_ROLE_MARQUEE:
    case ATSPI_ROLE_TIMER:
    case ATSPI_ROLE_RULER:
    case ATSPI_ROLE_INFO_BAR:
    case ATSPI_ROLE_COMMENT:
    case ATSPI_ROLE_FOOTNOTE:
    case ATSPI_ROLE_CONTENT_DELETION:
    case ATSPI_ROLE_CONTENT_INSERTION:
    case ATSPI_ROLE_SUGGESTION:
      return "Group";
    case ATSPI_ROLE_INVALID:
    case ATSPI_ROLE_UNKNOWN:
    case ATSPI_ROLE_LAST_DEFINED:
      return "Unknown";
    default:
      // Roles without a control-type counterpart (canvas, chart, math, ...): their name or
      // value is still readable text.
      return "Custom";
  }
}

}  // namespace glimmerbox::a11y::detail

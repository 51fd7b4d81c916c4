#include "features/documents/api/office_descriptors.hpp"

#include <string>

namespace native_office {
namespace {

constexpr std::string_view kCalculator =
    "calculate:{expression};arithmetic and statistics only: + - * / ^ %, parentheses, sqrt, abs, round, floor, ceil, "
    "exp, ln, log, sin, cos, tan, pi, e, mean, median, mode, stdev, variance.solve_equation:{equations:[\"2x+3=11\","
    "...],variables?:[names]};exact symbolic solving, every solution substituted back and checked.Use these instead "
    "of mental math for any non-trivial number.";

constexpr std::string_view kSpreadsheet =
    "create_spreadsheet:{path:*.xlsx,sheets:[{name,rows:[[cell,...]],header?:true(bold+freeze first row),"
    "column_widths?:[n],number_formats?:{\"B\":\"#,##0\"},merge?:[\"A1:C1\"],formats?:[{range,bold,fill:\"#hex\","
    "color,size,number_format,align,wrap,border}],charts?:[{type:bar|column|line|pie,title,data:\"B1:C10\"(first "
    "row=series names),categories:\"A2:A10\",anchor:\"H2\"}]}]};edit_spreadsheet:{source,path?,ops:[{sheet?,set:{"
    "\"A1\":value}}|{sheet?,append:[[...]]}|{add_sheet:name,rows}|{sheet,rename_sheet:new}|{delete_sheet:name}|"
    "{sheet,insert_rows:row,count}|{sheet,delete_rows:row,count}|{sheet,format:{range,...}}|{sheet,chart:{...}}]}.";

constexpr std::string_view kPresentation =
    "create_presentation:{path:*.pptx,slides:[{layout?:title|title_content|section|two_content|comparison|"
    "title_only|blank,title,subtitle?,bullets?:[text|{text,level}],left?:[..],right?:[..],table?:[[..]],chart?:{"
    "type:bar|column|line|pie,title,categories:[..],series:[{name,values:[..]}]},text?,notes?}]},16:9;"
    "edit_presentation:{source,path?,ops:[{replace_text:{old,new}}|{add_slide:{...},at?}|{delete_slide:index}|"
    "{move_slide:{from,to}}|{set_title:{index,text}}|{set_notes:{index,text}}]},slide index from 0.";

constexpr std::string_view kDocument =
    "create_document:{path:*.docx,title?,font?,size?,markdown:\"# Title\\nBody\\n- item\\n| table | column |\"};or "
    "blocks:[{heading,level:1-4}|{paragraph,align?:center|right|justify}|{bullets:[..]}|{numbered:[..]}|"
    "{table:[[..]]}|{page_break:true}];edit_document:{source,path?,ops:[{replace_text:{old,new}}|{append:[blocks]}|"
    "{insert_after:{match,blocks}}|{delete_paragraph:match}]};read_office:{path:*.xlsx|*.docx|*.pptx};returns the "
    "text, cells or slides.";

std::string with_note(std::string_view shape) {
    std::string text(shape);
    text += ' ';
    text += kOfficeNote;
    return text;
}

}  // namespace

std::vector<native_agent_core::schema::Family> descriptors() {
    return {
        {{"calculate", "solve_equation"}, std::string(kCalculator)},
        {{"create_spreadsheet", "edit_spreadsheet"}, with_note(kSpreadsheet)},
        {{"create_presentation", "edit_presentation"}, with_note(kPresentation)},
        {{"create_document", "edit_document", "read_office"}, with_note(kDocument)},
    };
}

}  // namespace native_office

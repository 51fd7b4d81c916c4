import "../style/tavlinor.css";
